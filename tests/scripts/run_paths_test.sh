#!/usr/bin/env bash
# scripts/run takes the paths it is given from the folder it is run in, not the repository it
# changes to; HVX_JOBS caps the scripts' parallel jobs.
#
#   run_paths_test.sh REPOSITORY [SESSION_BUILT]
#
# With SESSION_BUILT=1 (the default preset's tree, which scripts/run uses, is this build) it
# also runs scripts/run itself from another folder, with a cmake that builds nothing: the
# session runs from the tree as built.
set -uo pipefail
repo=$1
session_built=${2:-0}
source "$repo/scripts/lib/common.sh"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# arguments | expected, one word per line
check_arguments() {
    local expected=$1
    shift
    local got
    hvx_absolute_path_arguments got /home/user/work "$@"
    local joined
    joined=$(printf '%s\n' "${got[@]}")
    [[ $joined == "$expected" ]] || fail "$* gave:"$'\n'"$joined"$'\n'"expected:"$'\n'"$expected"
}
check_arguments $'--profile\n/home/user/work/cams/a.json' --profile cams/a.json
check_arguments $'--snapshot=/home/user/work/shots' --snapshot=shots
check_arguments $'--registry\n/home/user/work/./hives' --registry ./hives
check_arguments $'--trace-file\n/home/user/work/../t.log' --trace-file ../t.log
check_arguments $'--trace-file=/abs/t.log\n--registry\n/abs' --trace-file=/abs/t.log --registry /abs
check_arguments $'--profile\n/home/user/work/a b.json' --profile 'a b.json'
# Not paths: other options and their values, an empty value (the session refuses it).
check_arguments $'--frames\n3\n--json\n--stream-type\nNV12\n--profile=' \
    --frames 3 --json --stream-type NV12 --profile=
check_arguments $'--windows\n--profile\n/home/user/work/p.json' --windows --profile p.json

[[ $(HVX_JOBS=3 hvx_jobs) == 3 ]] || fail "HVX_JOBS=3 is not 3 jobs"
[[ $(HVX_JOBS= hvx_jobs) == "$(nproc)" ]] || fail "no HVX_JOBS is not nproc jobs"
for bad in 0 -2 x 3x; do
    HVX_JOBS=$bad hvx_jobs >/dev/null 2>&1 && fail "HVX_JOBS=$bad was accepted"
done

if [[ $session_built == 1 ]]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/bin" "$work/caller/relative"
    printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
    chmod +x "$work/bin/cmake"
    cp "$repo/sim/profiles/privacy-camera.json" "$work/caller/relative/path.json"
    report=$(cd "$work/caller" && PATH=$work/bin:$PATH "$repo/scripts/run" --frames 3 \
        --profile relative/path.json --snapshot=shots --json 2>"$work/err")
    status=$?
    [[ $status -eq 0 ]] || fail "scripts/run from another folder: exit $status: $(cat "$work/err")"
    [[ $report == *'"name": "Privacy camera 04F2:B8A1"'* ]] ||
        fail "scripts/run did not run the caller's profile: $report"
    [[ -f $work/caller/shots/stream-0.png ]] || fail "the snapshot is not in the caller's folder"
    [[ ! -e $repo/shots ]] || fail "the snapshot went to the repository"
fi

[[ $failures -eq 0 ]] || exit 1
echo "all cases passed"

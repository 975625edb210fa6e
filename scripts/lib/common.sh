# Shell functions the scripts share; sourced, not run.

# The number of parallel jobs for builds and tests: HVX_JOBS when set (a whole number from 1),
# else every processor.
hvx_jobs() {
    local jobs=${HVX_JOBS:-}
    if [[ -z $jobs ]]; then
        nproc
    elif [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
        echo "$jobs"
    else
        echo "HVX_JOBS must be a number of jobs from 1, not \"$jobs\"" >&2
        return 1
    fi
}

# The options of dmft-session (and of scripts/run itself) whose value is a path.
HVX_PATH_OPTIONS=(--profile --profiles --snapshot --registry --trace-file --timestamps)

# Sets the array named by $1 to the arguments after $2 (the caller's folder), with every
# relative path given to a path option made absolute against that folder: "--profile x.json"
# and "--profile=x.json" alike. Scripts that cd to the repository call it first, so that paths
# mean what they meant where the user was.
hvx_absolute_path_arguments() {
    local -n _hvx_out=$1
    local folder=${2%/} arg option pending=
    shift 2
    _hvx_out=()
    for arg in "$@"; do
        if [[ -n $pending ]]; then
            pending=
            [[ -z $arg || $arg == /* ]] || arg=$folder/$arg
        else
            for option in "${HVX_PATH_OPTIONS[@]}"; do
                if [[ $arg == "$option" ]]; then
                    pending=1
                elif [[ $arg == "$option="?* && ${arg#"$option="} != /* ]]; then
                    arg=$option=$folder/${arg#"$option="}
                fi
            done
        fi
        _hvx_out+=("$arg")
    done
}

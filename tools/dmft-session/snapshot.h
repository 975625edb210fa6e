// Snapshots: a frame of the simulated camera as a PNG file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hvxsim/profile.h"

namespace dmft_session {

// Converts a frame in `format` to 8-bit RGB, three bytes a pixel, row by row: NV12 and
// YUY2 with the BT.601 limited-range matrix, RGB32 from its B, G, R bytes. False for
// another subtype or a frame shorter than the format needs.
bool FrameToRgb(const hvx::sim::MediaFormat& format, const std::vector<uint8_t>& frame,
                std::vector<uint8_t>* rgb);

// Whether this build can write PNG files (the Windows build has no PNG library).
bool CanWritePng();

// Writes `rgb` (width x height, three bytes a pixel) as an 8-bit RGB PNG. False with the
// reason when the file cannot be written.
bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb, std::string* reason);

// The file of a snapshot in `folder`: "stream-N.png" for a stream's last frame (no
// sequence), "stream-N-000042.png" for the frame numbered 42 on it; ".raw" for raw frames.
std::string SnapshotPath(const std::string& folder, uint32_t stream,
                         const std::optional<uint64_t>& sequence, bool raw);

// Writes one frame as a raw file (its bytes as the stream carried them) or as a PNG. False
// with the reason.
bool WriteSnapshot(const std::string& path, const hvx::sim::MediaFormat& format,
                   const std::vector<uint8_t>& frame, bool raw, std::string* reason);

// Writes frames into a folder on a thread of its own, so that the session's threads only
// hand the bytes over. The folder must exist.
class SnapshotWriter {
  public:
    SnapshotWriter(std::string folder, bool raw);
    ~SnapshotWriter();  // writes what is queued
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    void Add(uint32_t stream, uint64_t sequence, const hvx::sim::MediaFormat& format,
             std::vector<uint8_t> frame);
    // Writes what is queued; the first failure as "PATH: reason", else empty.
    std::string Finish();

  private:
    struct Frame {
        uint32_t stream;
        uint64_t sequence;
        hvx::sim::MediaFormat format;
        std::vector<uint8_t> bytes;
    };
    void Write();

    const std::string folder_;
    const bool raw_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Frame> queue_;
    bool closing_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace dmft_session

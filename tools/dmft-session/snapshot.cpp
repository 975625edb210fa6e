/*
 * Turns camera frames into files, either with their bytes as they stand or as RGB pixels in a PNG.
 * WriteSnapshot is the common path: a raw frame goes straight to a file stream, another one
 * through FrameToRgb, which picks a converter by subtype, and on to WritePng. SnapshotWriter runs
 * that path on its own thread: Add queues a frame, Write takes it out and stores it under the name
 * SnapshotPath builds, and Finish lets the queue drain and returns the first failure. One mutex
 * guards the queue, the closing flag and the error until the thread is joined.
 */
#include "snapshot.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#if HVX_HAVE_PNG
#include <png.h>
#endif

#include "mfapi.h"

#ifndef HVX_HAVE_PNG
// An undefined name counts as 0 in #if but would not compile in CanWritePng's expression, so it
// gets a value here.
#define HVX_HAVE_PNG 0
#endif

namespace dmft_session {
namespace {

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.601, limited range, in integers scaled by 256.
void YuvToRgb(int y, int u, int v, uint8_t* rgb) {
    // With y 235 and u, v at 128, c is 219 * 298 = 65262 and each channel (65262 + 128) >> 8 =
    // 255. With y 255 the result would be 278, hence the clamp.
    const int c = (y - 16) * 298;
    const int d = u - 128;
    const int e = v - 128;
    rgb[0] = Clamp((c + 409 * e + 128) >> 8);
    rgb[1] = Clamp((c - 100 * d - 208 * e + 128) >> 8);
    rgb[2] = Clamp((c + 516 * d + 128) >> 8);
}

bool FromNv12(uint32_t width, uint32_t height, const std::vector<uint8_t>& frame, uint8_t* rgb) {
    const size_t luma = size_t{width} * height;
    // A 4 x 2 frame needs 8 luma bytes and 4 chroma bytes, 12 in all.
    if (frame.size() < luma + luma / 2) {
        return false;
    }
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* chroma = frame.data() + luma + size_t{y / 2} * width;
        for (uint32_t x = 0; x < width; ++x) {
            const size_t pixel = size_t{y} * width + x;
            // One U, V pair serves a 2 x 2 block: x = 3 rounds down to 2 and reads chroma bytes 2
            // and 3, and rows 0 and 1 share a chroma row.
            YuvToRgb(frame[pixel], chroma[x & ~1u], chroma[(x & ~1u) + 1], rgb + pixel * 3);
        }
    }
    return true;
}

bool FromYuy2(uint32_t width, uint32_t height, const std::vector<uint8_t>& frame, uint8_t* rgb) {
    if (frame.size() < size_t{width} * height * 2) {
        return false;
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Four bytes, Y0 U Y1 V, carry two pixels. In row 0, x = 3 belongs to the group at
            // byte 4 and takes its luma from pair[2], byte 6.
            const uint8_t* pair = frame.data() + (size_t{y} * width + (x & ~1u)) * 2;
            const size_t pixel = size_t{y} * width + x;
            YuvToRgb(pair[(x & 1u) * 2], pair[1], pair[3], rgb + pixel * 3);
        }
    }
    return true;
}

bool FromRgb32(uint32_t width, uint32_t height, const std::vector<uint8_t>& frame, uint8_t* rgb) {
    const size_t pixels = size_t{width} * height;
    if (frame.size() < pixels * 4) {
        return false;
    }
    for (size_t pixel = 0; pixel < pixels; ++pixel) {
        rgb[pixel * 3] = frame[pixel * 4 + 2];
        rgb[pixel * 3 + 1] = frame[pixel * 4 + 1];
        rgb[pixel * 3 + 2] = frame[pixel * 4];
    }
    return true;
}

}  // namespace

bool FrameToRgb(const hvx::sim::MediaFormat& format, const std::vector<uint8_t>& frame,
                std::vector<uint8_t>* rgb) {
    std::vector<uint8_t> out(size_t{format.width} * format.height * 3);
    bool converted = false;
    if (format.subtype == MFVideoFormat_NV12) {
        converted = FromNv12(format.width, format.height, frame, out.data());
    } else if (format.subtype == MFVideoFormat_YUY2) {
        converted = FromYuy2(format.width, format.height, frame, out.data());
    } else if (format.subtype == MFVideoFormat_RGB32) {
        converted = FromRgb32(format.width, format.height, frame, out.data());
    }
    // The caller's buffer is replaced only on success; a failed conversion leaves it as it was.
    if (converted) {
        *rgb = std::move(out);
    }
    return converted;
}

bool CanWritePng() {
    return HVX_HAVE_PNG != 0;
}

bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb, std::string* reason) {
    if (rgb.size() < size_t{width} * height * 3) {
        *reason = "the image is shorter than its size";
        return false;
    }
#if !HVX_HAVE_PNG
    *reason = "this build has no PNG library";
    return false;
#else
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 means tightly packed rows. The call returns 0 on failure and leaves the
    // reason in image.message.
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
        *reason = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
#endif
}

std::string SnapshotPath(const std::string& folder, uint32_t stream,
                         const std::optional<uint64_t>& sequence, bool raw) {
    std::string name = "stream-" + std::to_string(stream);
    if (sequence) {
        char number[32];
        // Six digits are a minimum: 42 gives "-000042", 1234567 gives "-1234567".
        std::snprintf(number, sizeof(number), "-%06llu",
                      static_cast<unsigned long long>(*sequence));
        name += number;
    }
    return (std::filesystem::path(folder) / (name + (raw ? ".raw" : ".png"))).string();
}

bool WriteSnapshot(const std::string& path, const hvx::sim::MediaFormat& format,
                   const std::vector<uint8_t>& frame, bool raw, std::string* reason) {
    if (raw) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(frame.data()),
                   static_cast<std::streamsize>(frame.size()));
        // Closing flushes the buffer, so the one test after it catches a failed open, write or
        // flush.
        file.close();
        if (!file) {
            *reason = "cannot write the file";
            return false;
        }
        return true;
    }
    std::vector<uint8_t> rgb;
    if (!FrameToRgb(format, frame, &rgb)) {
        *reason = "unsupported frame format";
        return false;
    }
    return WritePng(path, format.width, format.height, rgb, reason);
}

// The thread starts inside the initializer list and uses the other members at once, so thread_ has
// to stay the last one declared.
SnapshotWriter::SnapshotWriter(std::string folder, bool raw)
    : folder_(std::move(folder)), raw_(raw), thread_([this] { Write(); }) {}

SnapshotWriter::~SnapshotWriter() {
    (void)Finish();
}

void SnapshotWriter::Add(uint32_t stream, uint64_t sequence, const hvx::sim::MediaFormat& format,
                         std::vector<uint8_t> frame) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({stream, sequence, format, std::move(frame)});
    }
    wake_.notify_one();
}

// A second call, such as the destructor's, finds the thread already joined and returns the same
// error. Frames added after the join would stay in the queue unwritten.
std::string SnapshotWriter::Finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    return error_;
}

void SnapshotWriter::Write() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Waking with an empty queue means closing; while frames remain, closing does not end the
        // loop.
        if (queue_.empty()) {
            return;
        }
        Frame frame = std::move(queue_.front());
        queue_.pop_front();
        // Conversion and disk writing run unlocked, so Add does not wait for them.
        lock.unlock();
        const std::string path = SnapshotPath(folder_, frame.stream, frame.sequence, raw_);
        std::string reason;
        const bool written = WriteSnapshot(path, frame.format, frame.bytes, raw_, &reason);
        lock.lock();
        if (!written && error_.empty()) {
            error_ = path + ": " + reason;
        }
    }
}

}  // namespace dmft_session

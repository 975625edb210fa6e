// Draws the picture the module carries as its resource 200: a camera whose lens is an eye,
// crossed out by a bold red stroke. Written at build time as a 1000 x 1000, 24-bit Windows
// bitmap file to the path given on the command line.
//
// Usage: camera_bitmap OUTPUT.bmp
//
// Every shape is a signed distance (negative inside, in pixels), so one rule paints all of
// them with anti-aliased edges. The output is the same bytes on every run and every host:
// only IEEE arithmetic and sqrt, whose results are exact to the bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

namespace {

constexpr int kSize = 1000;
constexpr int kRowBytes = kSize * 3;  // 3000: already a multiple of four, so no row padding
constexpr uint32_t kHeaderBytes = 14 + 40;
constexpr uint32_t kFileBytes = kHeaderBytes + kRowBytes * kSize;

struct Colour {
    double r, g, b;
};

constexpr Colour kBackground{255, 255, 255};
constexpr Colour kBody{58, 64, 74};
constexpr Colour kBodyEdge{36, 40, 46};
constexpr Colour kButton{96, 104, 116};
constexpr Colour kFlash{242, 208, 96};
constexpr Colour kLensRim{154, 163, 174};
constexpr Colour kLensBarrel{32, 36, 42};
constexpr Colour kGlass{244, 246, 248};
constexpr Colour kEyeLine{32, 36, 42};
constexpr Colour kIris{46, 125, 209};
constexpr Colour kPupil{16, 16, 20};
constexpr Colour kStroke{211, 47, 47};

struct Point {
    double x, y;
};

using Shape = std::function<double(Point)>;

double Length(double x, double y) {
    return std::sqrt(x * x + y * y);
}

Shape Circle(Point centre, double radius) {
    return [=](Point p) { return Length(p.x - centre.x, p.y - centre.y) - radius; };
}

Shape RoundedBox(Point centre, Point half, double radius) {
    return [=](Point p) {
        const double qx = std::abs(p.x - centre.x) - half.x + radius;
        const double qy = std::abs(p.y - centre.y) - half.y + radius;
        return Length(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
               radius;
    };
}

// A segment with round ends, radius wide on each side.
Shape Capsule(Point a, Point b, double radius) {
    return [=](Point p) {
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double t =
            std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return Length(p.x - a.x - t * dx, p.y - a.y - t * dy) - radius;
    };
}

// The almond of an eye, half_width across and half_height tall: where two circles overlap.
Shape Almond(Point centre, double half_width, double half_height) {
    const double offset =
        (half_width * half_width - half_height * half_height) / (2.0 * half_height);
    const Shape upper = Circle({centre.x, centre.y + offset}, offset + half_height);
    const Shape lower = Circle({centre.x, centre.y - offset}, offset + half_height);
    return [=](Point p) { return std::max(upper(p), lower(p)); };
}

// The band of the given width centred on a shape's edge.
Shape Outline(Shape shape, double width) {
    return [=](Point p) { return std::abs(shape(p)) - width / 2.0; };
}

class Canvas {
  public:
    Canvas() : pixels_(static_cast<size_t>(kSize) * kSize, kBackground) {}

    // Blends colour over every pixel by how much of it the shape covers (rows top down).
    void Paint(const Shape& shape, Colour colour) {
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const double coverage = std::clamp(0.5 - shape({x + 0.5, y + 0.5}), 0.0, 1.0);
                if (coverage > 0.0) {
                    Colour& pixel = pixels_[static_cast<size_t>(y) * kSize + x];
                    pixel.r += (colour.r - pixel.r) * coverage;
                    pixel.g += (colour.g - pixel.g) * coverage;
                    pixel.b += (colour.b - pixel.b) * coverage;
                }
            }
        }
    }

    // The bitmap file: file header, information header, then rows bottom up in B, G, R.
    std::vector<uint8_t> Bitmap() const {
        std::vector<uint8_t> file;
        file.reserve(kFileBytes);
        const auto put16 = [&](uint16_t v) {
            file.push_back(static_cast<uint8_t>(v));
            file.push_back(static_cast<uint8_t>(v >> 8));
        };
        const auto put32 = [&](uint32_t v) {
            put16(static_cast<uint16_t>(v));
            put16(static_cast<uint16_t>(v >> 16));
        };
        file.push_back('B');
        file.push_back('M');
        put32(kFileBytes);
        put32(0);  // two reserved words
        put32(kHeaderBytes);
        put32(40);     // information header size
        put32(kSize);  // width
        put32(kSize);  // height; positive: the rows go bottom up
        put16(1);      // planes
        put16(24);     // bits per pixel
        put32(0);      // no compression
        put32(kRowBytes * kSize);
        put32(2835);  // 72 dots per inch, in pixels per metre
        put32(2835);
        put32(0);  // no palette
        put32(0);
        const auto byte = [](double v) {
            return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        };
        for (int y = kSize - 1; y >= 0; --y) {
            for (int x = 0; x < kSize; ++x) {
                const Colour& pixel = pixels_[static_cast<size_t>(y) * kSize + x];
                file.push_back(byte(pixel.b));
                file.push_back(byte(pixel.g));
                file.push_back(byte(pixel.r));
            }
        }
        return file;
    }

  private:
    std::vector<Colour> pixels_;
};

void DrawCamera(Canvas& canvas) {
    // The body with its viewfinder hump, shutter button and flash.
    canvas.Paint(RoundedBox({360, 265}, {110, 55}, 20), kBody);
    canvas.Paint(RoundedBox({720, 285}, {60, 25}, 10), kButton);
    canvas.Paint(RoundedBox({500, 550}, {380, 250}, 60), kBody);
    canvas.Paint(Outline(RoundedBox({500, 550}, {380, 250}, 60), 8), kBodyEdge);
    canvas.Paint(RoundedBox({770, 370}, {50, 28}, 8), kFlash);
    // The lens: rim, barrel and glass.
    const Point centre{500, 560};
    canvas.Paint(Circle(centre, 215), kLensRim);
    canvas.Paint(Circle(centre, 190), kLensBarrel);
    canvas.Paint(Circle(centre, 170), kGlass);
    // The eye in the glass.
    canvas.Paint(Almond(centre, 150, 85), kGlass);
    canvas.Paint(Circle(centre, 75), kIris);
    canvas.Paint(Circle(centre, 32), kPupil);
    canvas.Paint(Circle({520, 540}, 10), kGlass);
    canvas.Paint(Outline(Almond(centre, 150, 85), 10), kEyeLine);
}

// The stroke runs along y = x + 60 (rows top down) through the eye's centre; a white margin
// keeps it apart from what it crosses.
void CrossOut(Canvas& canvas) {
    const Point from{180, 240};
    const Point to{820, 880};
    canvas.Paint(Capsule(from, to, 48), kBackground);
    canvas.Paint(Capsule(from, to, 32), kStroke);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.bmp\n", argv[0]);
        return 2;
    }
    Canvas canvas;
    DrawCamera(canvas);
    CrossOut(canvas);
    const std::vector<uint8_t> bitmap = canvas.Bitmap();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bitmap.data()),
              static_cast<std::streamsize>(bitmap.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

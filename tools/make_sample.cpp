// Writes the repository's sample LAS 1.2 file with the suite's own routines: the header from the
// suite's template, a few thousand synthetic points of a small survey strip, and the counts and
// bounds from the header rebuild.
//
// Usage: make_sample <output.las>
#include "Zandrel_LiDAR.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kPulses = 1500;

// A small deterministic generator, so the sample is the same on every machine.
struct Lcg {
    uint64_t state = 0x5A4D52454CULL;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    }
    double unit() { return next() / 2147483648.0; }
};

struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample <output.las>\n");
        return 2;
    }
    const char* path = argv[1];

    LAS12Header header;
    std::memset(&header, 0, sizeof header);
    initialize_header12(&header);
    std::strcpy(header.SystemIdentifier, "Pelgrin sample strip");
    header.FileCreationDay = 345;
    header.FileCreationYear = 2026;
    header.PointDataFormatID = 1;
    header.PointDataRecordLength = sizeof(LAS12fm1);
    header.XScaleFactor = 0.01;
    header.YScaleFactor = 0.01;
    header.ZScaleFactor = 0.01;
    header.XOffset = 512000.0;
    header.YOffset = 5403000.0;
    header.ZOffset = 0.0;

    std::unique_ptr<std::FILE, Closer> out(std::fopen(path, "wb"));
    if (!out || std::fwrite(&header, sizeof header, 1, out.get()) != 1) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", path);
        return 1;
    }
    Lcg random;
    int written = 0;
    for (int pulse = 0; pulse < kPulses; ++pulse) {
        // A pulse hits the canopy up to four times before the ground.
        const int returns = 1 + static_cast<int>(random.next() % 5);
        const double x = 50.0 + 200.0 * random.unit();
        const double y = 80.0 + 120.0 * random.unit();
        // Plain arithmetic only, so that every machine writes the same bytes.
        const double ground = 310.0 + 0.05 * x + 0.002 * (y - 140.0) * (y - 140.0);
        const double canopy = ground + (returns > 1 ? 6.0 + 14.0 * random.unit() : 0.0);
        for (int r = 1; r <= returns; ++r) {
            const double z =
                returns == 1 ? ground : canopy - (canopy - ground) * (r - 1) / (returns - 1);
            LAS12fm1 p;
            std::memset(&p, 0, sizeof p);
            p.X = static_cast<int32_t>(std::lround(x * 100.0));
            p.Y = static_cast<int32_t>(std::lround(y * 100.0));
            p.Z = static_cast<int32_t>(std::lround(z * 100.0));
            p.Intensity = static_cast<uint16_t>(200 + random.next() % 1800);
            p.bitfield = static_cast<int8_t>(r | (returns << 3));
            p.Classification = r == returns ? 2 : 5; // ground, high vegetation
            p.ScanAngleRank = static_cast<uint8_t>(random.next() % 31);
            p.PointSourceID = 7;
            p.GPSTime = 401234.5 + pulse * 0.0001;
            if (std::fwrite(&p, sizeof p, 1, out.get()) != 1) {
                std::fprintf(stderr, "make_sample: cannot write %s\n", path);
                return 1;
            }
            ++written;
        }
    }
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", path);
        return 1;
    }
    update_header(path);
    std::printf("\n%d points written to %s\n", written, path);
    return 0;
}

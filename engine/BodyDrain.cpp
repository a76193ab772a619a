/*
 * Reads and throws away an oversized request body in 64 KiB blocks, within a byte cap and the
 * process-wide time bound.
 */
#include "engine/BodyDrain.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

namespace zd {

namespace {

std::atomic<std::int32_t> DrainSeconds{DefaultBodyDrainSeconds};
constexpr std::size_t DrainBlockSize = 64 * 1024;

} // namespace

void SetBodyDrainSeconds(std::int32_t seconds) noexcept {
    // Zero or negative seconds become one, so a drain's deadline is always later than its start.
    DrainSeconds = std::max(seconds, 1);
}

std::int32_t BodyDrainSeconds() noexcept {
    return DrainSeconds.load();
}

std::int64_t DrainBody(const TBodyRead& read, std::int64_t length) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(BodyDrainSeconds());
    std::array<char, DrainBlockSize> block;
    std::int64_t done = 0;
    const std::int64_t bound = std::min(length, BodyDrainMaxBytes);
    while (done < bound && std::chrono::steady_clock::now() < deadline) {
        const auto want =
            static_cast<std::int32_t>(std::min<std::int64_t>(bound - done, block.size()));
        const std::int32_t got = read(block.data(), want);
        if (got <= 0) {
            break;
        }
        // Counts at most what was asked for, so a read reporting more cannot push done past bound.
        done += std::min(got, want);
    }
    return done;
}

} // namespace zd

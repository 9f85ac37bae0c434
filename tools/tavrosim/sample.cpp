/*
 * Builds the entries a simulated server offers, with contents that look random but depend only on
 * the Sample. generate walks an index, derives id, table, folder and name from it by arithmetic,
 * and seeds size and bytes with the id. Equal settings therefore give equal entries in every run,
 * and nothing is shared between calls.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "tavrosim.h"

namespace tavrosim {

namespace {

// Advances the caller's state and returns a scrambled copy of it, so repeated calls on one state
// yield a stream.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Works on its own copy, so the caller's seed is unchanged; the result equals the first word
// sample_bytes draws from that seed.
std::uint64_t mix(std::uint64_t value) { return splitmix64(value); }

struct Kind {
    std::string_view stem, extension;
};
constexpr std::array<Kind, 6> kinds{{{"report", ".pdf"},
                                     {"invoice", ".pdf"},
                                     {"photo", ".jpg"},
                                     {"scan", ".png"},
                                     {"notes", ".txt"},
                                     {"contract", ".docx"}}};

}  // namespace

// Fills eight bytes per word and cuts the last copy short: size 20 takes 8, 8 and 4. With one
// seed, a shorter result is a prefix of a longer one.
std::string sample_bytes(std::uint64_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = splitmix64(state);
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

Sample small_sample() { return Sample{}; }

Sample demo_sample() {
    Sample sample;
    sample.tables = 3;
    sample.folders = 4;
    sample.files = 60;
    sample.min_size = 1000;
    sample.max_size = 200000;
    sample.preview_every = 4;
    sample.big_file = 5 * 1024 * 1024;
    return sample;
}

std::vector<Entry> generate(const Sample& sample) {
    // Both counts divide below, so zero or less becomes 1.
    const int tables = std::max(sample.tables, 1);
    const int folders = std::max(sample.folders, 1);
    // Sorting the limits keeps high - low from wrapping when they are given the wrong way round.
    // The + 1 below makes high reachable.
    const std::size_t low = std::min(sample.min_size, sample.max_size);
    const std::size_t high = std::max(sample.min_size, sample.max_size);

    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(std::max(sample.files, 0)) + 1);
    for (int i = 0; i < sample.files; ++i) {
        const std::int64_t id = sample.first_id + i;
        const auto seed = static_cast<std::uint64_t>(id);
        const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
        const std::size_t size = low + static_cast<std::size_t>(mix(seed) % (high - low + 1));

        Entry entry;
        entry.id = std::to_string(id);
        // Tables change fastest. With 3 tables and 4 folders, indexes 0 to 2 fill folder 1 of
        // tables 1 to 3, index 3 opens folder 2 of table 1, and index 12 is back at the start.
        entry.id_table = std::to_string(i % tables + 1);
        entry.folder = std::to_string((i / tables) % folders + 1);
        entry.filename = std::string(kind.stem) + "-" + entry.id + std::string(kind.extension);
        entry.content = sample_bytes(seed, size);
        entry.size = std::to_string(size);
        const bool with_preview = sample.preview_every > 0 && (i + 1) % sample.preview_every == 0;
        entry.is_preview = std::string(with_preview ? "1" : "0");
        // The inverted seed gives the preview other bytes than the content; its length is 200 to
        // 999.
        if (with_preview)
            entry.preview = sample_bytes(~seed, 200 + static_cast<std::size_t>(mix(~seed) % 800));
        entries.push_back(std::move(entry));
    }
    // The archive takes the id after the last ordinary file, so it comes last in id order too.
    if (sample.big_file > 0) {
        const std::int64_t id = sample.first_id + std::max(sample.files, 0);
        Entry entry;
        entry.id = std::to_string(id);
        entry.id_table = "1";
        entry.folder = "1";
        entry.filename = "archive-" + entry.id + ".zip";
        entry.content = sample_bytes(static_cast<std::uint64_t>(id), sample.big_file);
        entry.size = std::to_string(sample.big_file);
        entry.is_preview = "0";
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tavrosim

// Baselines of the project benchmark: how long one thread needs to read the YAML files under a
// directory, and how long libyaml needs to parse those texts into events, with nothing built
// from the events. Prints one JSON object of the best times over the repetitions.
//
//     tarvix_yaml_bench DIRECTORY [REPETITIONS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The .yml files under root in sorted order; false when the tree cannot be walked.
bool yaml_files(const fs::path& root, std::vector<fs::path>& files) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, error), end;
    for (; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && it->path().extension() == ".yml") {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return !error;
}

// Each file read whole with one read(2) into a buffer of its size, as cheaply as it gets.
bool read_all(const std::vector<fs::path>& files, std::vector<std::string>& texts) {
    texts.clear();
    for (const auto& path : files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        std::string& text = texts.emplace_back();
        bool ok = ::fstat(fd, &st) == 0;
        if (ok) {
            text.resize(static_cast<std::size_t>(st.st_size));
            std::size_t done = 0;
            while (ok && done < text.size()) {
                const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
                ok = n > 0;
                if (ok) done += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

// Parses every text to its stream end; returns the number of events, or -1 on a syntax error.
long parse_all(const std::vector<std::string>& texts) {
    long events = 0;
    for (const std::string& text : texts) {
        yaml_parser_t parser;
        if (yaml_parser_initialize(&parser) == 0) return -1;
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        bool done = false;
        while (!done) {
            yaml_event_t event;
            if (yaml_parser_parse(&parser, &event) == 0) {
                yaml_parser_delete(&parser);
                return -1;
            }
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
            ++events;
        }
        yaml_parser_delete(&parser);
    }
    return events;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<fs::path> files;
    if (!yaml_files(argv[1], files)) {
        std::fprintf(stderr, "cannot list the files under %s\n", argv[1]);
        return 1;
    }
    std::vector<std::string> texts;
    double best_read = std::numeric_limits<double>::infinity();
    double best_parse = std::numeric_limits<double>::infinity();
    long events = 0;
    for (int i = 0; i < repetitions; ++i) {
        auto start = Clock::now();
        if (!read_all(files, texts)) {
            std::fprintf(stderr, "cannot read the files under %s\n", argv[1]);
            return 1;
        }
        best_read = std::min(best_read, seconds_since(start));
        start = Clock::now();
        events = parse_all(texts);
        if (events < 0) {
            std::fprintf(stderr, "a file under %s is not valid YAML\n", argv[1]);
            return 1;
        }
        best_parse = std::min(best_parse, seconds_since(start));
    }
    std::size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size();
    std::printf(
        "{\"files\": %zu, \"bytes\": %zu, \"events\": %ld, \"read_s\": %.6f, \"parse_s\": %.6f}\n",
        files.size(), bytes, events, best_read, best_parse);
    return 0;
}

// main() of a fuzz target's replay program: runs every file of the folders (or files) given once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

namespace fs = std::filesystem;

void RunFile(const fs::path& File) {
    std::ifstream In(File, std::ios::binary);
    const std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(In),
                                     std::istreambuf_iterator<char>()};
    // An empty input is run with a pointer that is not null, as the fuzzer hands one over.
    static const uint8_t kNothing = 0;
    LLVMFuzzerTestOneInput(Bytes.empty() ? &kNothing : Bytes.data(), Bytes.size());
}

}  // namespace

// Usage: <program> FOLDER-OR-FILE... Files whose names start with '.' are skipped (they keep an
// empty folder in the repository). A path that does not exist fails the run.
int main(int argc, char** argv) {
    size_t Replayed = 0;
    for (int I = 1; I < argc; ++I) {
        const fs::path Path = argv[I];
        std::error_code Error;
        if (fs::is_regular_file(Path, Error)) {
            RunFile(Path);
            ++Replayed;
            continue;
        }
        if (!fs::is_directory(Path, Error)) {
            std::fprintf(stderr, "replay: %s does not exist\n", Path.c_str());
            return 2;
        }
        std::vector<fs::path> Files;
        for (const fs::directory_entry& Entry : fs::directory_iterator(Path)) {
            if (Entry.is_regular_file() && !Entry.path().filename().string().starts_with(".")) {
                Files.push_back(Entry.path());
            }
        }
        std::sort(Files.begin(), Files.end());
        for (const fs::path& File : Files) {
            std::printf("replay: %s\n", File.c_str());
            std::fflush(stdout);
            RunFile(File);
        }
        Replayed += Files.size();
    }
    std::printf("replay: %zu inputs ran cleanly\n", Replayed);
    return 0;
}

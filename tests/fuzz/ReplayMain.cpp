// Runs a fuzz target over every file of a corpus directory, so that the cases fuzzing found
// stay tested in every build.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Defined by the fuzz target linked in with this file; main calls it once per input, as libFuzzer
// would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> paths;
        // Each argument is either a directory, all of whose entries are replayed, or, when opendir
        // fails, a single input file.
        if (DIR* d = opendir(argv[i])) {
            while (const dirent* e = readdir(d)) {
                // Skips ".", ".." and any hidden entries. Entries come in readdir order, which is
                // unspecified.
                if (e->d_name[0] != '.') {
                    paths.push_back(std::string(argv[i]) + "/" + e->d_name);
                }
            }
            closedir(d);
        } else {
            paths.emplace_back(argv[i]);
        }
        for (const std::string& path : paths) {
            // A file that cannot be opened reads as an empty input and still counts.
            std::ifstream in(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
            ++files;
        }
    }
    // Each target aborts on a failed check, so reaching this line means every input passed.
    std::printf("replayed %d inputs\n", files);
    return 0;
}

// Replays every file of a fuzz corpus through a fuzz target's LLVMFuzzerTestOneInput, so each
// seed is a regression test in every ctest run (under the sanitizers of the build).
//   zib_fuzz_replay <target> <corpus directory or file>...
#include "tests/fuzz/replay_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <corpus directory or file>...\n", argv[0]);
        return 2;
    }
    const FuzzReplayTarget* target = nullptr;
    for (size_t i = 0; i < kFuzzReplayTargetCount; ++i)
        if (std::strcmp(kFuzzReplayTargets[i].name, argv[1]) == 0)
            target = &kFuzzReplayTargets[i];
    if (target == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    // The target sees its corpus arguments as libFuzzer would pass them.
    argv[1] = argv[0];
    ++argv;
    --argc;
    if (target->initialize)
        target->initialize(&argc, &argv);
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_regular_file(p)) {
            files.push_back(p);
        } else if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            std::fprintf(stderr, "no corpus at %s\n", p.c_str());
            return 1;
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty vector's data() may be null; libFuzzer never passes null.
        static const uint8_t kEmpty = 0;
        target->testOneInput(bytes.empty() ? &kEmpty : bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs of %s\n", files.size(), target->name);
    return 0;
}

// Fuzz target: `vcam script` text. The console runs with limits so that no input can hang it:
// each `advance` moves at most 2 s and fires at most 200 timers, pin intervals lie in 1 ms..10 s,
// a script queues at most 64 MiB of buffers, files are names under a scratch folder holding a
// few pictures, and scripts longer than 4 KiB are not run.
#include <cstdio>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/vcam/image_files.h"
#include "tools/vcam/script_console.h"

namespace {

constexpr size_t kLongestScript = 4096;

// Pictures a script can name: a small BMP and PNG, and a custom picture in cam\RazAzi.
const std::filesystem::path& FileRoot() {
    static const std::filesystem::path Root = [] {
        const std::filesystem::path Folder = fuzz::ScratchFolder() / "script";
        std::filesystem::create_directories(Folder / "cam" / "RazAzi");
        auto Pattern = [](int Width, int Height) {
            vcam::Picture Picture;
            Picture.Width = Width;
            Picture.Height = Height;
            Picture.Pixels.resize(static_cast<size_t>(Width) * Height * 3);
            for (size_t I = 0; I < Picture.Pixels.size(); ++I)
                Picture.Pixels[I] = static_cast<uint8_t>(I * 5 + I / 7);
            return Picture;
        };
        vcam::WriteBmp(Folder / "pic.bmp", Pattern(12, 9));
        vcam::WritePng(Folder / "pic.png", Pattern(7, 5));
        vcam::WriteBmp(Folder / "cam" / "RazAzi" / "pelquin.bmp", Pattern(160, 120));
        return Folder;
    }();
    return Root;
}

vcam::ScriptLimits Limits() {
    vcam::ScriptLimits L;
    L.MostAdvance = 20000000;
    L.MostTimersPerAdvance = 200;
    L.LeastInterval = 10000;
    L.MostInterval = 100000000;
    L.MostQueuedBytes = 64u << 20;
    L.FileRoot = FileRoot();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > kLongestScript) return 0;
    std::istringstream In(std::string(reinterpret_cast<const char*>(Data), Size));
    std::ostringstream Out;
    // 2 is a line that did not parse, which is fine; 1 is a verifier finding (a leak at unload
    // included), which ends the run with the console's output.
    if (vcam::RunScript(In, Out, Limits()) == 1)
        fuzz::Fail("the verifier reported a finding:\n" + Out.str());
    return 0;
}

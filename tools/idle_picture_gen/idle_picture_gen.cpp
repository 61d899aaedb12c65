// Draws the built-in idle picture and writes it as the driver's constant pixel data.
//
//   idle_picture_gen OUTPUT.cpp [--bmp PICTURE.bmp]   write the data (and a viewable bitmap)
//   idle_picture_gen --check DATA.cpp                 exit 1 unless DATA.cpp is what it writes
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 144;
constexpr int kHeight = 56;
constexpr int kStride = ((kWidth * 24 + 31) / 32) * 4;

struct Colour {
    uint8_t Red, Green, Blue;
};

// Neutral greys keep the I420 form crisp: their chroma is flat, so the 2x2 chroma average
// cannot smear colour around the letters.
constexpr Colour kBackground = {44, 44, 48};
constexpr Colour kFrame = {112, 112, 116};
constexpr Colour kTitle = {250, 250, 250};
constexpr Colour kSubtitle = {176, 176, 180};

// A 5x7 font with just the letters drawn here; each row is 5 characters, '#' lit.
struct Glyph {
    char Letter;
    const char* Rows[7];
};

constexpr Glyph kFont[] = {
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
};

const Glyph& FindGlyph(char Letter) {
    for (const Glyph& glyph : kFont) {
        if (glyph.Letter == Letter) {
            return glyph;
        }
    }
    std::cerr << "idle_picture_gen: no glyph for '" << Letter << "'\n";
    std::exit(2);
}

// Top-down canvas of kWidth x kHeight colours.
class Canvas {
public:
    Canvas() : pixels_(kWidth * kHeight, kBackground) {}

    void Set(int X, int Y, Colour C) {
        if (X >= 0 && X < kWidth && Y >= 0 && Y < kHeight) {
            pixels_[Y * kWidth + X] = C;
        }
    }

    Colour At(int X, int Y) const { return pixels_[Y * kWidth + X]; }

    void Rectangle(int Left, int Top, int Right, int Bottom, Colour C) {
        for (int x = Left; x <= Right; ++x) {
            Set(x, Top, C);
            Set(x, Bottom, C);
        }
        for (int y = Top; y <= Bottom; ++y) {
            Set(Left, y, C);
            Set(Right, y, C);
        }
    }

    static int TextWidth(const std::string& Text, int Scale) {
        return Text.empty() ? 0 : static_cast<int>(Text.size()) * 6 * Scale - Scale;
    }

    // Draws Text centred horizontally with its top at Top; each font pixel is Scale x Scale.
    void CentredText(const std::string& Text, int Top, int Scale, Colour C) {
        int left = (kWidth - TextWidth(Text, Scale)) / 2;
        for (char letter : Text) {
            const Glyph& glyph = FindGlyph(letter);
            for (int row = 0; row < 7; ++row) {
                for (int column = 0; column < 5; ++column) {
                    if (glyph.Rows[row][column] != '#') {
                        continue;
                    }
                    for (int dy = 0; dy < Scale; ++dy) {
                        for (int dx = 0; dx < Scale; ++dx) {
                            Set(left + column * Scale + dx, Top + row * Scale + dy, C);
                        }
                    }
                }
            }
            left += 6 * Scale;
        }
    }

private:
    std::vector<Colour> pixels_;
};

Canvas DrawPicture() {
    Canvas canvas;
    canvas.Rectangle(3, 3, kWidth - 4, kHeight - 4, kFrame);
    // A 21-pixel title, a 7-pixel gap and a 7-pixel subtitle, centred vertically.
    canvas.CentredText("NO FEED", 10, 3, kTitle);
    canvas.CentredText("WAITING FOR SOURCE", 38, 1, kSubtitle);
    return canvas;
}

// Rows bottom-up, each pixel blue, green, red, rows padded to kStride bytes.
std::vector<uint8_t> BottomUpBgr(const Canvas& Picture) {
    std::vector<uint8_t> bytes(static_cast<size_t>(kStride) * kHeight, 0);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = bytes.data() + static_cast<size_t>(kHeight - 1 - y) * kStride;
        for (int x = 0; x < kWidth; ++x) {
            const Colour c = Picture.At(x, y);
            row[3 * x] = c.Blue;
            row[3 * x + 1] = c.Green;
            row[3 * x + 2] = c.Red;
        }
    }
    return bytes;
}

std::string DataSource(const std::vector<uint8_t>& Bytes) {
    std::ostringstream out;
    out << "// Built-in idle picture, 144x56 RGB24 bottom-up BGR; "
           "drawn by idle_picture_gen, do not edit.\n"
        << "#include \"image/idle_picture.h\"\n\n"
        << "const UCHAR BuiltInPictureRgb24[kBuiltInRgb24Description.ImageSize] = {\n";
    char item[8];
    for (size_t i = 0; i < Bytes.size(); ++i) {
        out << (i % 12 == 0 ? "    " : " ");
        std::snprintf(item, sizeof item, "0x%02x,", Bytes[i]);
        out << item;
        if (i % 12 == 11 || i + 1 == Bytes.size()) {
            out << "\n";
        }
    }
    out << "};\n";
    return out.str();
}

void PutLe(std::string& Out, uint32_t Value, int Bytes) {
    for (int i = 0; i < Bytes; ++i) {
        Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xff));
    }
}

// A 24-bit uncompressed bitmap file: the pixel array is the driver data unchanged.
std::string BitmapFile(const std::vector<uint8_t>& Bytes) {
    std::string out = "BM";
    PutLe(out, static_cast<uint32_t>(54 + Bytes.size()), 4);
    PutLe(out, 0, 4);
    PutLe(out, 54, 4);
    PutLe(out, 40, 4);
    PutLe(out, kWidth, 4);
    PutLe(out, kHeight, 4);
    PutLe(out, 1, 2);
    PutLe(out, 24, 2);
    PutLe(out, 0, 4);
    PutLe(out, static_cast<uint32_t>(Bytes.size()), 4);
    PutLe(out, 2835, 4);
    PutLe(out, 2835, 4);
    PutLe(out, 0, 4);
    PutLe(out, 0, 4);
    out.append(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
    return out;
}

bool WriteFile(const std::string& Path, const std::string& Content) {
    std::ofstream file(Path, std::ios::binary);
    file << Content;
    return static_cast<bool>(file);
}

int Usage() {
    std::cerr << "usage: idle_picture_gen OUTPUT.cpp [--bmp PICTURE.bmp]\n"
                 "       idle_picture_gen --check DATA.cpp\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<uint8_t> bytes = BottomUpBgr(DrawPicture());
    const std::string source = DataSource(bytes);

    if (args.size() == 2 && args[0] == "--check") {
        std::ifstream file(args[1], std::ios::binary);
        std::stringstream committed;
        committed << file.rdbuf();
        if (!file || committed.str() != source) {
            std::cerr << args[1] << " is not what idle_picture_gen draws; run it again\n";
            return 1;
        }
        return 0;
    }
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--bmp")) {
        return Usage();
    }
    if (!WriteFile(args[0], source)) {
        std::cerr << "idle_picture_gen: cannot write " << args[0] << "\n";
        return 1;
    }
    if (args.size() == 3 && !WriteFile(args[2], BitmapFile(bytes))) {
        std::cerr << "idle_picture_gen: cannot write " << args[2] << "\n";
        return 1;
    }
    return 0;
}

// A fixture for frame buffers: an allocator, messages on, a trace sink, and
// small contiguous frames whose first byte tells them apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "../image/image_fixture.h"
#include "KroBufferAllocator.h"
#include "animation/frame_buffer.h"
#include "image/image_buffer.h"
#include "trace_sink.h"

namespace kro_test {

class GifTest : public ImageTest {
protected:
    void SetUp() override {
        ImageTest::SetUp();
        allocator->SetTraceSink(&sink);
    }
    void TearDown() override {
        for (kro::ImageBuffer* frame : owned) frame->Release();
        allocator->SetTraceSink(nullptr);
        ImageTest::TearDown();
    }

    kro::FrameBuffer* CreateGif() {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateGifBuffer(&buffer) != KRO_S_OK) return nullptr;
        return static_cast<kro::FrameBuffer*>(buffer);
    }

    // A 1 x 1 x 4 frame whose first byte is marker; the fixture keeps one
    // reference until TearDown.
    kro::ImageBuffer* Frame(uint8_t marker, int32_t w = 1, int32_t h = 1) {
        IImageBuffer* buffer = nullptr;
        if (allocator->CreateImageBuffer(&buffer, w, h, 4, Contiguous) != KRO_S_OK) return nullptr;
        auto* frame = static_cast<kro::ImageBuffer*>(buffer);
        frame->m_pData[0] = marker;
        owned.push_back(frame);
        return frame;
    }

    TraceSink sink;
    std::vector<kro::ImageBuffer*> owned;
};

// The same with one frame buffer, released in TearDown.
class OneGifTest : public GifTest {
protected:
    void SetUp() override {
        GifTest::SetUp();
        gif = CreateGif();
        ASSERT_NE(gif, nullptr);
    }
    void TearDown() override {
        if (gif != nullptr) gif->Release();
        GifTest::TearDown();
    }
    kro::FrameBuffer* gif = nullptr;
};

// A debugger line without its leading tag ("[CZEMImageBuffer]" or whichever
// kind registered last).
inline std::string Untagged(const std::string& line) {
    const size_t close = line.find(']');
    return line.size() > 0 && line[0] == '[' && close != std::string::npos ? line.substr(close + 1) : line;
}

inline std::vector<std::string> Untagged(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(Untagged(line));
    return out;
}

// A trace line "[file][function][line][p : address] text" behind the time,
// process and thread prefix.
struct TraceLine {
    bool parsed = false;
    std::string file, function, self, text;
    long line = 0;
};

inline TraceLine ParseTrace(const std::wstring& wide) {
    static const std::regex pattern(
        R"(^\d{2}:\d{2}:\d{2} \[\d+\]\[[0-9a-f]{4,}\] \[([^\]]+)\]\[([^\]]+)\]\[(\d+)\]\[p : ([0-9a-f]+)\] (.*)$)");
    TraceLine out;
    std::smatch m;
    const std::string text = Narrow(wide);
    if (!std::regex_match(text, m, pattern)) return out;
    out.parsed = true;
    out.file = m[1];
    out.function = m[2];
    out.line = std::stol(m[3]);
    out.self = m[4];
    out.text = m[5];
    return out;
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace kro_test

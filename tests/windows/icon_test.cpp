// The default window icon, read from this program's own icon group 32512
// (icons/icon.ico, linked in as the client links it), against the source
// PNG of the same size, decoded independently with WIC: pixel for pixel.
// Then the two corner cases of the conversion, on icons made here: no alpha
// anywhere (transparency from the mask) and monochrome (no icon).
#include <windows.h>
// clang-format off
#include <wincodec.h>
// clang-format on

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "shell/win32/win32_icon.h"

namespace k7m::assets {
extern const std::string_view kIcon32Png;
}  // namespace k7m::assets

namespace {

// Straight (not premultiplied) RGBA, as the icon's PNG holds it.
std::vector<std::uint8_t> decode_png(std::string_view png, UINT& width, UINT& height) {
  std::vector<std::uint8_t> out;
  IWICImagingFactory* factory = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&factory)))) {
    return out;
  }
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  if (SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                             static_cast<DWORD>(png.size()))) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                 &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) &&
      SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone,
                                      nullptr, 0.0, WICBitmapPaletteTypeCustom)) &&
      SUCCEEDED(converter->GetSize(&width, &height))) {
    out.resize(static_cast<std::size_t>(width) * height * 4);
    if (FAILED(
            converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.size()), out.data()))) {
      out.clear();
    }
  }
  if (converter) converter->Release();
  if (frame) frame->Release();
  if (decoder) decoder->Release();
  if (stream) stream->Release();
  factory->Release();
  return out;
}

TEST(DefaultIcon, MatchesTheSourcePngOfTheSystemIconSize) {
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  // A program without DPI awareness sees 32 px icons at any scale.
  const int size = ::GetSystemMetrics(SM_CXICON);
  ASSERT_EQ(size, ::GetSystemMetrics(SM_CYICON));
  if (size != 32) GTEST_SKIP() << "the system icon size is " << size << " px, the source 32 px";

  const auto icon = k7m::shell::load_default_icon();
  ASSERT_TRUE(icon.has_value());
  UINT width = 0;
  UINT height = 0;
  const auto expected = decode_png(k7m::assets::kIcon32Png, width, height);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(icon->width, width);
  ASSERT_EQ(icon->height, height);
  ASSERT_EQ(icon->rgba.size(), expected.size());
  std::size_t differing = 0;
  bool some_transparent = false;
  bool some_opaque = false;
  for (std::size_t i = 0; i < expected.size(); i += 4) {
    // A fully transparent pixel has no colour to compare.
    const bool same =
        expected[i + 3] == 0
            ? icon->rgba[i + 3] == 0
            : std::equal(expected.begin() + i, expected.begin() + i + 4, icon->rgba.begin() + i);
    if (!same) ++differing;
    some_transparent = some_transparent || expected[i + 3] == 0;
    some_opaque = some_opaque || expected[i + 3] == 255;
  }
  EXPECT_EQ(differing, 0u) << "of " << expected.size() / 4 << " pixels";
  // The comparison means something only if the image has both.
  EXPECT_TRUE(some_transparent);
  EXPECT_TRUE(some_opaque);
  ::CoUninitialize();
}

struct Bitmaps {
  HBITMAP color = nullptr;
  HBITMAP mask = nullptr;
  ~Bitmaps() {
    if (color) ::DeleteObject(color);
    if (mask) ::DeleteObject(mask);
  }
};

// A 4x4 icon: colour pixels (B, G, R, A) with the given alpha, and an AND
// mask whose left half is set (transparent).
HICON make_icon(std::uint8_t alpha, Bitmaps& bitmaps) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = 4;
  header.bV5Height = -4;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_RGB;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  bitmaps.color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  auto* pixels = static_cast<std::uint8_t*>(bits);
  for (int i = 0; i < 16; ++i) {
    pixels[i * 4 + 0] = 10;                            // blue
    pixels[i * 4 + 1] = 20;                            // green
    pixels[i * 4 + 2] = static_cast<std::uint8_t>(i);  // red
    pixels[i * 4 + 3] = alpha;
  }
  // Rows of 16 bits (WORD-aligned): 1100 0000 -> the two left pixels set.
  const std::uint8_t mask_rows[8] = {0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0};
  bitmaps.mask = ::CreateBitmap(4, 4, 1, 1, mask_rows);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = bitmaps.color;
  info.hbmMask = bitmaps.mask;
  return ::CreateIconIndirect(&info);
}

TEST(IconPixels, WithoutAnyAlphaTransparencyComesFromTheMask) {
  Bitmaps bitmaps;
  HICON icon = make_icon(0, bitmaps);
  ASSERT_NE(icon, nullptr);
  const auto pixels = k7m::shell::win32::icon_pixels(icon);
  ::DestroyIcon(icon);
  ASSERT_TRUE(pixels.has_value());
  ASSERT_EQ(pixels->width, 4u);
  ASSERT_EQ(pixels->height, 4u);
  for (int i = 0; i < 16; ++i) {
    const bool masked = i % 4 < 2;
    EXPECT_EQ(pixels->rgba[i * 4 + 0], i) << i;  // red
    EXPECT_EQ(pixels->rgba[i * 4 + 1], 20) << i;
    EXPECT_EQ(pixels->rgba[i * 4 + 2], 10) << i;
    EXPECT_EQ(pixels->rgba[i * 4 + 3], masked ? 0 : 255) << i;
  }
}

TEST(IconPixels, OwnAlphaWinsOverTheMask) {
  Bitmaps bitmaps;
  HICON icon = make_icon(128, bitmaps);
  ASSERT_NE(icon, nullptr);
  const auto pixels = k7m::shell::win32::icon_pixels(icon);
  ::DestroyIcon(icon);
  ASSERT_TRUE(pixels.has_value());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pixels->rgba[i * 4 + 3], 128) << i;
}

TEST(IconPixels, MonochromeIconGivesNone) {
  // AND mask over XOR mask, 1 bit per pixel each.
  const std::uint8_t and_bits[8] = {0xF0, 0, 0xF0, 0, 0x00, 0, 0x00, 0};
  const std::uint8_t xor_bits[8] = {0x00, 0, 0x00, 0, 0xF0, 0, 0xF0, 0};
  HICON icon = ::CreateIcon(::GetModuleHandleW(nullptr), 4, 4, 1, 1, and_bits, xor_bits);
  ASSERT_NE(icon, nullptr);
  EXPECT_FALSE(k7m::shell::win32::icon_pixels(icon).has_value());
  ::DestroyIcon(icon);
  EXPECT_FALSE(k7m::shell::win32::icon_pixels(nullptr).has_value());
}

}  // namespace

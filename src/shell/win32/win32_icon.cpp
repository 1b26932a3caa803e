#include "shell/win32/win32_icon.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <vector>

namespace k7m::shell::win32 {
namespace {

// A bitmap's pixels as 32-bit top-down BGRA rows, whatever its own format.
// https://learn.microsoft.com/windows/win32/api/wingdi/nf-wingdi-getdibits
bool read_bgra(HBITMAP bitmap, int width, int height, std::vector<std::uint8_t>& out) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  out.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  HDC dc = ::GetDC(nullptr);
  if (dc == nullptr) return false;
  const int rows =
      ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  return rows == height;
}

struct IconBitmaps {
  ICONINFO info{};
  ~IconBitmaps() {
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  }
};

}  // namespace

std::optional<Icon> icon_pixels(void* handle) {
  HICON icon = static_cast<HICON>(handle);
  if (icon == nullptr) return std::nullopt;
  IconBitmaps bitmaps;
  // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-geticoninfo
  if (!::GetIconInfo(icon, &bitmaps.info)) return std::nullopt;
  // A monochrome icon has only its mask (twice as high: AND over XOR).
  if (bitmaps.info.hbmColor == nullptr) return std::nullopt;

  BITMAP color{};
  if (::GetObjectW(bitmaps.info.hbmColor, sizeof color, &color) == 0) return std::nullopt;
  const int width = color.bmWidth;
  const int height = color.bmHeight;
  if (width <= 0 || height <= 0) return std::nullopt;

  std::vector<std::uint8_t> bgra;
  if (!read_bgra(bitmaps.info.hbmColor, width, height, bgra)) return std::nullopt;

  bool has_alpha = false;
  for (std::size_t i = 3; i < bgra.size(); i += 4) {
    if (bgra[i] != 0) {
      has_alpha = true;
      break;
    }
  }
  std::vector<std::uint8_t> mask;
  if (!has_alpha) {
    // The AND mask: set (white) where the icon is transparent.
    if (bitmaps.info.hbmMask == nullptr || !read_bgra(bitmaps.info.hbmMask, width, height, mask)) {
      return std::nullopt;
    }
  }

  Icon out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.resize(bgra.size());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    out.rgba[i + 0] = bgra[i + 2];
    out.rgba[i + 1] = bgra[i + 1];
    out.rgba[i + 2] = bgra[i + 0];
    out.rgba[i + 3] = has_alpha ? bgra[i + 3] : (mask[i] == 0 ? 255 : 0);
  }
  return out;
}

}  // namespace k7m::shell::win32

namespace k7m::shell {

std::optional<Icon> load_default_icon() {
  HMODULE module = ::GetModuleHandleW(nullptr);
  if (module == nullptr) return std::nullopt;
  // The system's standard icon size; a system that reports none gets 32.
  int width = ::GetSystemMetrics(SM_CXICON);
  int height = ::GetSystemMetrics(SM_CYICON);
  if (width < 1) width = 32;
  if (height < 1) height = 32;
  // LoadImage picks the group's image closest to that size and scales it
  // when none fits exactly.
  // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-loadimagew
  HANDLE icon = ::LoadImageW(module, MAKEINTRESOURCEW(win32::kAppIconResource), IMAGE_ICON, width,
                             height, LR_DEFAULTCOLOR);
  if (icon == nullptr) return std::nullopt;
  auto pixels = win32::icon_pixels(icon);
  ::DestroyIcon(static_cast<HICON>(icon));
  return pixels;
}

}  // namespace k7m::shell

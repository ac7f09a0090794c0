// The background picture as the window gets it. The launcher decodes it with
// its own steps (the JPEG decoder by class, the colour pixels widened in
// place); WIC's format converter is the independent way to the same pixels.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <wincodec.h>

#include <cstdint>
#include <vector>

#include "windows/picture_windows.h"
#include "windows/resources.h"

namespace kestrova {
namespace {

struct comApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~comApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

template <class T>
struct comPtr {
  T* p = nullptr;
  ~comPtr() {
    if (p != nullptr) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

// The embedded picture through the factory's decoder for the JPEG container
// and a converter to 32 bits per pixel, the fourth byte set to 0.
std::vector<std::uint8_t> convertedByWic(HMODULE module, UINT& width, UINT& height) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(backgroundPicture), RT_RCDATA);
  if (found == nullptr) return {};
  auto* bytes = static_cast<BYTE*>(LockResource(LoadResource(module, found)));
  comPtr<IWICImagingFactory> factory;
  comPtr<IWICStream> stream;
  comPtr<IWICBitmapDecoder> decoder;
  comPtr<IWICBitmapFrameDecode> frame;
  comPtr<IWICFormatConverter> converter;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.out())) ||
      FAILED(factory->CreateStream(&stream.p)) ||
      FAILED(stream->InitializeFromMemory(bytes, SizeofResource(module, found))) ||
      FAILED(factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, &decoder.p)) ||
      FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand)) || FAILED(decoder->GetFrame(0, &frame.p)) ||
      FAILED(frame->GetSize(&width, &height)) || FAILED(factory->CreateFormatConverter(&converter.p)) ||
      FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return {};
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  if (FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data()))) return {};
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0;
  return pixels;
}

TEST(background, decodesToTheConvertersPixelsWithAZeroFourthByte) {
  const comApartment com;
  ASSERT_TRUE(SUCCEEDED(com.hr));
  // This test program carries the launcher's picture as a resource of its own.
  HMODULE self = GetModuleHandleW(nullptr);
  UINT width = 0;
  UINT height = 0;
  const std::vector<std::uint8_t> expected = convertedByWic(self, width, height);
  ASSERT_FALSE(expected.empty());

  const result<picture> decoded = decodeBackground(self);
  ASSERT_FALSE(decoded.err) << decoded.err.message();
  EXPECT_EQ(decoded.value.width, 1000);
  EXPECT_EQ(decoded.value.height, 620);
  EXPECT_EQ(static_cast<UINT>(decoded.value.width), width);
  EXPECT_EQ(static_cast<UINT>(decoded.value.height), height);
  ASSERT_EQ(decoded.value.pixels.size(), expected.size());
  // The first differing byte, if any, rather than two megabytes of output.
  std::size_t first = 0;
  while (first < expected.size() && decoded.value.pixels[first] == expected[first]) ++first;
  EXPECT_EQ(first, expected.size()) << "pixel " << first / 4 << ", byte " << first % 4;
}

TEST(background, aModuleWithoutThePictureIsAnError) {
  const comApartment com;
  const result<picture> decoded = decodeBackground(GetModuleHandleW(L"kernel32.dll"));
  EXPECT_TRUE(decoded.err);
  EXPECT_TRUE(decoded.value.pixels.empty());
}

}  // namespace
}  // namespace kestrova

#else
TEST(background, DecodedOnWindowsOnly) { GTEST_SKIP() << "the background is decoded with WIC"; }
#endif

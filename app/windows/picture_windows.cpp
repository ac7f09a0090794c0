#include "windows/picture_windows.h"

#include <wincodec.h>

#include "platform/windows/wide.h"
#include "windows/com_windows.h"
#include "windows/resources.h"

namespace kestrova {
namespace {

error hresultError(HRESULT hr) { return windowsError(static_cast<unsigned long>(hr)); }

}  // namespace

result<picture> decodeBackground(HINSTANCE instance) {
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(backgroundPicture), RT_RCDATA);
  if (found == nullptr) return {{}, lastWindowsError()};
  HGLOBAL loaded = LoadResource(instance, found);
  const DWORD size = SizeofResource(instance, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr || size == 0) return {{}, lastWindowsError()};

  win::comPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return {{}, hresultError(hr)};
  win::comPtr<IWICStream> stream;
  if (hr = factory->CreateStream(stream.out()); FAILED(hr)) return {{}, hresultError(hr)};
  hr = stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size);
  if (FAILED(hr)) return {{}, hresultError(hr)};
  // The picture is a JPEG: the system's JPEG decoder is made by its class.
  // Asking the factory for a decoder of the JPEG container format would walk
  // the registry entries of every installed decoder to find that same class
  // (under Wine some 260 server round trips, the largest single cost of the
  // start after the window itself).
  win::comPtr<IWICBitmapDecoder> decoder;
  hr = CoCreateInstance(CLSID_WICJpegDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                        reinterpret_cast<void**>(decoder.out()));
  if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return {{}, hresultError(hr)};
  win::comPtr<IWICBitmapFrameDecode> frame;
  if (hr = decoder->GetFrame(0, frame.out()); FAILED(hr)) return {{}, hresultError(hr)};
  UINT width = 0;
  UINT height = 0;
  if (hr = frame->GetSize(&width, &height); FAILED(hr)) return {{}, hresultError(hr)};
  picture out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  WICPixelFormatGUID format{};
  if (hr = frame->GetPixelFormat(&format); FAILED(hr)) return {{}, hresultError(hr)};
  if (IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    // Colour JPEG pixels come as blue, green, red: each gets its fourth
    // byte here, without a format converter (which the start would pay for).
    // They are decoded into the front of the buffer itself and spread out
    // from the last pixel to the first: pixel i moves from 3i to 4i, above
    // every pixel still to be moved, so no second buffer is needed.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::uint8_t* p = out.pixels.data();
    hr = frame->CopyPixels(nullptr, width * 3, static_cast<UINT>(count * 3), p);
    if (FAILED(hr)) return {{}, hresultError(hr)};
    for (std::size_t i = count; i-- > 0;) {
      const std::uint8_t blue = p[i * 3];
      const std::uint8_t green = p[i * 3 + 1];
      const std::uint8_t red = p[i * 3 + 2];
      p[i * 4] = blue;
      p[i * 4 + 1] = green;
      p[i * 4 + 2] = red;
      p[i * 4 + 3] = 0;
    }
    return {std::move(out), {}};
  }
  win::comPtr<IWICFormatConverter> converter;
  if (hr = factory->CreateFormatConverter(converter.out()); FAILED(hr)) return {{}, hresultError(hr)};
  hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                             WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return {{}, hresultError(hr)};
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(out.pixels.size()), out.pixels.data());
  if (FAILED(hr)) return {{}, hresultError(hr)};
  // The fourth byte of every pixel is 0, whatever the converter left there.
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0;
  return {std::move(out), {}};
}


}  // namespace kestrova

// A stand-in for dxcore.dll, which Wine lacks, for tests only: ONNX Runtime's device discovery asks
// it for an adapter factory and is told there is none.
#include <windows.h>

__declspec(dllexport) HRESULT WINAPI DXCoreCreateAdapterFactory(REFIID riid, void** factory) {
    (void)riid;
    if (factory != NULL) *factory = NULL;
    return E_NOINTERFACE;
}

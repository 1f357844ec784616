// The calling convention of every function that crosses between the driver and the system: the
// kernel's callbacks (DriverEntry, AddDevice, dispatch and unload routines, thread starts), the
// port class library's functions, property and event handlers, and every method of the COM
// interfaces. 32-bit x86 Windows calls all of them __stdcall, where g++ would otherwise give a
// member function __thiscall and a free function __cdecl; x64 Windows has one convention, and the
// Linux build's simulated kernel calls the driver as ordinary C++.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define LUMADUCT_STDCALL __stdcall
#else
#define LUMADUCT_STDCALL
#endif

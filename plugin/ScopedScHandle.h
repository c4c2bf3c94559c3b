// A Service Control Manager handle closed once, when it goes out of scope,
// through the close function it was given (ServiceUtil gives the SCM table's,
// so that a swapped table sees every close).
#pragma once

#include <windows.h>

class ScopedScHandle {
public:
    using Close = BOOL(WINAPI *)(SC_HANDLE handle);

    explicit ScopedScHandle(SC_HANDLE handle = nullptr, Close close = CloseServiceHandle)
        : handle_(handle), close_(close)
    {
    }
    ~ScopedScHandle()
    {
        if (handle_)
            close_(handle_);
    }
    ScopedScHandle(const ScopedScHandle &) = delete;
    ScopedScHandle &operator=(const ScopedScHandle &) = delete;

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
    Close close_;
};

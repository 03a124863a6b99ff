#include "common/utility_win.h"
#include "platform/winerror.h"

#include <utility>

namespace FRW::Utility {

Handle::Handle(HANDLE handle)
    : _handle(handle)
    , _closer([](HANDLE h) { CloseHandle(h); })
{
}

Handle::Handle(HANDLE handle, std::function<void(HANDLE)> &&closer)
    : _handle(handle)
    , _closer(std::move(closer))
{
}

Handle::Handle(Handle &&other) noexcept
    : _handle(std::exchange(other._handle, INVALID_HANDLE_VALUE))
    , _closer(std::move(other._closer))
{
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    if (this != &other) {
        std::swap(_handle, other._handle);
        std::swap(_closer, other._closer);
    }
    return *this;
}

Handle::~Handle()
{
    close();
}

void Handle::close()
{
    if (_handle != INVALID_HANDLE_VALUE) {
        // A raw handle stored into a default-constructed object has no closer:
        // it is closed the ordinary way.
        if (_closer)
            _closer(_handle);
        else
            CloseHandle(_handle);
        _handle = INVALID_HANDLE_VALUE;
    }
}

QString formatWinError(long errorCode)
{
    const auto code = static_cast<DWORD>(errorCode);
    QString message;
    LPWSTR buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length > 0 && buffer) {
        message = QString::fromUtf16(buffer, length);
        LocalFree(buffer);
        if (message.endsWith(QLatin1Char('\n')))
            message.chop(1);
        if (message.endsWith(QLatin1Char('\r')))
            message.chop(1);
    } else if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        message = QStringLiteral("IDispatch error #%1").arg(code - 0x80040200u);
    } else {
        message = QStringLiteral("Unknown error 0x%1").arg(QString::number(code, 16).toUpper());
    }
    return QStringLiteral("WindowsError: %1: %2").arg(static_cast<qint32>(code), 0, 16).arg(message);
}

}

#pragma once
// The error of one failed HTTP request as the jobs and discovery report it,
// and the result type that carries either a value or such an error.

#include "common/result.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace FRW {

struct HttpError
{
    int code = 0; // HTTP status; 0 when there was none (network failure)
    QString message; // user text
};

template <typename T>
using HttpResult = Result<T, HttpError>;

}

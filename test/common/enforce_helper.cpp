// Breaks an ENFORCE on purpose; the assertion test watches it end the process.
#include "common/asserts.h"

#include <QtCore/QString>

#include <cstring>

int main(int argc, char **argv)
{
    const bool withMessage = argc > 1 && std::strcmp(argv[1], "message") == 0;
    const int answer = argc > 99 ? 1 : 2;
    if (withMessage)
        ENFORCE(answer == 1, QStringLiteral("the answer was %1").arg(answer));
    else
        ENFORCE(answer == 1);
    return 0;
}

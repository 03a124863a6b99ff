#include "gui/application.h"
#include "gui/processentry.h"

int main(int argc, char **argv)
{
    const QStringList arguments = FRW::takeArguments(argc, argv);
    // Help, version and option errors need neither a display nor a session.
    if (const auto exitCode = FRW::Application::answerCommandLine(arguments, argc, argv)) {
        return *exitCode;
    }
    const QString widgetStyle = FRW::prepareProcess();
    int result = 0;
    {
        FRW::Application app(argc, argv);
        result = FRW::runApplication(app, widgetStyle);
    }
    return result;
}

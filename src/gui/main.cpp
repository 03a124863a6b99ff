#include "gui/application.h"
#include "gui/processentry.h"

int main(int argc, char **argv)
{
    const QString widgetStyle = FRW::prepareProcess();
    int result = 0;
    {
        FRW::Application app(argc, argv);
        result = FRW::runApplication(app, widgetStyle);
    }
    return result;
}

// Sets up the toolkit application server as a host would, and tears it
// down again.
#include <vx5/qtoptserver.h>

#include <QApplication>

#include <cstdio>

int main()
{
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    std::printf("qtoptserver: %s, %ld use\n", server->app() ? "application object" : "none",
                server->usageCount());
    server->release();
    return 0;
}

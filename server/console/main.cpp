#include "server/console/NorvexProgram.h"

#include <QApplication>

#include <clocale>

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    return norvex::ProgramMain();
}

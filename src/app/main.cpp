// quarn-desktop: the application's entry.
#include "app/shell.h"

int main(int argc, char** argv) { return quarn::app::run(argc, argv); }

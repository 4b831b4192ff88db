#include "app.h"

int main(int argc, char** argv) { return haldrin::runMain(argc, argv); }

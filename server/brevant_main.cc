// The Brevant program.
#include "server/Ut0Main.h"

int main(int argc, char** argv) { return RunBrevant(argc, argv); }

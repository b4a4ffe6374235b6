// objlens: the CGI object browser.
#include <cstdio>

#include "tools/objlens/objlens.h"

int main(int argc, char** argv) { return tarvo::objlens::run_objlens(argc, argv, stdout, stderr); }

// webdrop: puts a file to a URL on a web server and prints the server's response.
#include <cstdio>

#include "tools/webdrop/webdrop.h"

int main(int argc, char** argv) { return tarvo::run_webdrop(argc, argv, stdout, stderr); }

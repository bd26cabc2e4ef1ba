#include "agent/runtime.h"

int main(int argc, char** argv) { return quillmere::agent::Main(argc, argv); }

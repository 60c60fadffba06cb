#include "plugin/QuirelleProcessor.h"

int main() { return 0; }

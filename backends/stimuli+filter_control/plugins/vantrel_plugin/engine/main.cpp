/*
 * Passes the command line to runEngine and returns its exit status.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Engine.h"

int main(int argc, char** argv) { return runEngine(argc, argv); }

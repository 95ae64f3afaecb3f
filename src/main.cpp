// Program entry of the `pilvar` command: hands the arguments to the dispatcher.
#include "pilvar/ui/cli/main_dispatch.h"

int main(int argc, char** argv) { return pilvar::cli::main_dispatch(argc, argv); }

// Process entry: the desktop application, or the document-text worker behind its switch.
#include "app/entry.hpp"

int main(int argc, char** argv) { return corvanelle::app::main_entry(argc, argv); }

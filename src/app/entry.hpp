#pragma once

namespace corvanelle::app {
// Runs the process: the document-text worker when the worker switch is present, else the application.
int main_entry(int argc, char** argv);
}  // namespace corvanelle::app

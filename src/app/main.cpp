#include "app/internal/launch.hpp"

int main(int argc, char** argv) { return vf::app::run(argc, argv); }

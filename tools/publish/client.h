// A game folder named on the command line, taken the way the launcher takes
// the folder a player picks.
#pragma once

#include <string>

#include "language/error.h"

namespace kestrova::tool {

class parsedArgs;

// The client executable for a folder or an L2.exe path, made absolute (the
// launcher only ever sees absolute paths: beside itself or from the folder
// dialog). A root folder stands for its System-ru/L2.exe.
result<std::string> clientExecutable(const std::string& given);

// The tool's own way to do what a launcher text in `err` tells the player
// to do with a button of the window; empty when it names none.
std::string buttonAction(const parsedArgs& args, const std::string& root, const error& err);

// Prints a refusal of the folder `root` like fail(), and when the folder is
// not a client root, every base file and folder it lacks.
int failFolder(const parsedArgs& args, const std::string& root, const std::string& what, const error& err);

}  // namespace kestrova::tool

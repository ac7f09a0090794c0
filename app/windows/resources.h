// Resource identifiers shared by the .rc file and the code.
#pragma once

// The icon group: the window's large and small icon.
#define iconMain 1
// The background picture, a 1000 x 620 baseline JPEG.
#define backgroundPicture 101
// The deployment settings as text lines "name=value", for the operators' tool.
#define deploymentSettings 102

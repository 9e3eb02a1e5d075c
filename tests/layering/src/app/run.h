// Stands for a header of a layer above install.
#pragma once

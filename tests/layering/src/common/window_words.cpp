// Qt belongs to the window alone.
#include <QString>
#include <string>

#include "mime/mime_utils.h"

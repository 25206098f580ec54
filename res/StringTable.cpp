// The program's strings: its title names the application and captions its
// message boxes.
#include "platform/window/Resources.h"
#include "res/ProductInfo.h"

namespace platform {

const char* FindStringResource(int id) {
  switch (id) {
    case AFX_IDS_APP_TITLE: return VANTREL_PRODUCT_NAME;
    default: return nullptr;
  }
}

}  // namespace platform

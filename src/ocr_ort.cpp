#include "ocr_ort.hpp"

namespace orvix::ocr_ort {

bool available() { return false; }

}  // namespace orvix::ocr_ort

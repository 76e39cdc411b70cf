// Text reading in pictures with ONNX Runtime in process.
#pragma once

namespace orvix::ocr_ort {

// True when in-process OCR can run. The OCR models are not part of this
// build yet, so it cannot.
bool available();

}  // namespace orvix::ocr_ort

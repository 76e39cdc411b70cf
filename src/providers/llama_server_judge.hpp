// Picture queries and the vision judge: queries and texts embedded for the
// keyframe pictures, and the chat model asked whether frames show a query.
#pragma once

#include <string>
#include <vector>

namespace orvix::providers::llama_server {

// A picture-search query embedded by the model that made the picture index.
std::vector<float> embed_picture_query(const std::string& data_dir, const std::string& model_id,
                                       const std::string& query);
// Texts through the picture-capable family on the CPU-only "embed-pic" role.
std::vector<std::vector<float>> embed_pic_texts(const std::string& data_dir, const std::string& model_id,
                                                const std::vector<std::string>& texts);
// Texts embedded for the picture index of `model_id`: as search queries on
// the "embed" role when that role serves this model, else on "embed-pic".
std::vector<std::vector<float>> embed_picture_texts(const std::string& data_dir, const std::string& model_id,
                                                    const std::vector<std::string>& texts);
// For each frame, the chat model's probability that it matches the query; NaN
// for a frame whose judgement failed.
std::vector<double> vision_yes_probs(const std::string& data_dir, const std::string& query,
                                     const std::vector<std::string>& frames);
// The frame as sent to the judge: as stored when it is at most 640 pixels or
// not a picture, else shrunk into 640 x 640 and encoded as a JPEG.
std::string judge_frame_bytes(const std::string& path);

}  // namespace orvix::providers::llama_server

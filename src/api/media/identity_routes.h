// The device's gallery of known faces: enrol a person from photos (with their consent), list the
// gallery, identify the people in a picture and forget a person. The face work is the face
// identity script's (media/ops/face_identity); these routes check the request and relay its
// answer.
#pragma once

#include "server/route_table.h"

namespace sivo::api::media_routes {

server::RouteTable identity_routes();

}  // namespace sivo::api::media_routes

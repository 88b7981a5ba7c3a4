#include "service/deploy/deploy_products.h"

// Software deployment is not part of the agent yet: the pass compares nothing and requests no
// package. It is one call here so that the enforcement cycle already runs it in its place.
void deploy_CheckProducts() {}

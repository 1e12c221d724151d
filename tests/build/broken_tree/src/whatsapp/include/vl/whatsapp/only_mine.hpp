#pragma once
// In the module's face, yet no other module includes it.

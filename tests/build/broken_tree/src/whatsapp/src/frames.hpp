#pragma once
// Beside the module's code: its inside.

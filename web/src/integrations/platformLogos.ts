// Each platform's logo, drawn from neutral placeholders of the real marks' sizes. Sierra
// Chart and ATAS travel inside the page script; the others are page assets.

import atas from "./logos/atas.svg?inline";
import motivewave from "./logos/motivewave.png?no-inline";
import ninjatrader from "./logos/ninjatrader.png?no-inline";
import quantower from "./logos/quantower.svg?no-inline";
import sierra from "./logos/sierra.png?inline";

export const platformLogos: Readonly<Record<string, string>> = Object.freeze({
  sierra,
  ninjatrader,
  motivewave,
  quantower,
  atas,
});

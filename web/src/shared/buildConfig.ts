// The build settings, fixed when the pages were built (see build-settings.ts for where they come
// from and how they are checked).
import type { BuildSettings } from '../../build-settings';

declare const __QUIBRELLE_BUILD_SETTINGS__: BuildSettings;

export type { BuildSettings };

export const buildConfig: Readonly<BuildSettings> = Object.freeze({ ...__QUIBRELLE_BUILD_SETTINGS__ });

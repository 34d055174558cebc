function tarn_library()
%TARN_LIBRARY Make the Simulink library tarn_lib of the six blocks.
%   TARN_LIBRARY builds the library tarn_lib, one S-Function block per
%   block, each naming its MEX file and masked so that it shows the block's
%   name and labels every port by meaning, and saves it beside the built
%   blocks as real-host/built/tarn_lib.slx, on the path once tarn_setup has
%   run. Drag the blocks from it into a model (open_system('tarn_lib')), or
%   let TARN_LOOPBACK build an example with them.
%
%   The blocks have no dialog parameters: a model wires constants or
%   computed signals into their inputs. Every value in and out is a double;
%   the data ports are 8 wide, every other port 1; every block runs every
%   0.02 s.
%
%   See also TARN_BUILD, TARN_SETUP, TARN_LOOPBACK.

p = tarn_package('tarn_library');
blocks = tarn_blocks();
% The S-Function blocks take their ports from the MEX files, which the host
% finds on the path.
if ~exist(p.built, 'dir')
  error('tarn:library:notBuilt', 'tarn_library: %s does not exist yet: run tarn_build and tarn_setup first.', ...
        p.built);
end
if ~any(strcmp(strsplit(path, pathsep), p.built))
  error('tarn:library:notOnPath', 'tarn_library: %s is not on the MATLAB path: run tarn_setup first.', p.built);
end

library = 'tarn_lib';
if bdIsLoaded(library)
  close_system(library, 0);
end
new_system(library, 'Library');
for i = 1:numel(blocks)
  b = blocks(i);
  block = [library '/' b.name];
  add_block('built-in/S-Function', block, 'FunctionName', b.name, 'Parameters', '', ...
            'Position', position(i, b));
  set_param(block, 'Mask', 'on', 'MaskType', b.name, ...
            'MaskDescription', sprintf('%s: at every step (0.02 s) %s.', b.name, b.step), ...
            'MaskDisplay', mask_display(b));
end
file = fullfile(p.built, [library '.slx']);
save_system(library, file);
close_system(library);
fprintf('tarn_library: saved the library %s of the six blocks as\n  %s\n', library, file);
end

function commands = mask_display(b)
% The block's name in its middle and every port's meaning beside it.
commands = sprintf('disp(''%s'');', b.name);
for k = 1:numel(b.inputs)
  commands = [commands, sprintf('\nport_label(''input'', %d, ''%s'');', k, b.inputs{k})]; %#ok<AGROW>
end
for k = 1:numel(b.outputs)
  commands = [commands, sprintf('\nport_label(''output'', %d, ''%s'');', k, b.outputs{k})]; %#ok<AGROW>
end
end

function box = position(i, b)
% Three blocks a row, each tall enough for its ports.
column = mod(i - 1, 3);
row = floor((i - 1) / 3);
height = 40 + 25 * max(numel(b.inputs), numel(b.outputs));
left = 60 + 260 * column;
top = 60 + 240 * row;
box = [left, top, left + 160, top + height];
end

function i = block_index(path)
% Where the block PATH is in TARN_HOST.blocks; [] when there is none.
global TARN_HOST
i = [];
if ~isempty(TARN_HOST.blocks)
  i = find(strcmp({TARN_HOST.blocks.path}, path), 1);
end
end

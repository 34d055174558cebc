function ext = mexext()
% Stands in for the host's mexext: the MEX extension of the system the test
% case plays (mexw64, mexa64, ...).
global TARN_HOST
ext = TARN_HOST.mexext;
end
